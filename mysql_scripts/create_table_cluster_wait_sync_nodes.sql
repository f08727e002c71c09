-- 待同步网站的节点队列
create table if not exists `wait_sync_nodes` (
    `id` int unsigned not null auto_increment comment 'ID',
    `site_id` varchar(255) not null default '' comment '网站ID 空-同步全部网站 非空-删除该网站',
    `node_id` varchar(32) not null default '' comment '节点ID',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    key `idx_sid` (`node_id`)
) charset=utf8mb4 comment '待同步节点';

-- 旧版本的网站ID列只有32个字符，网站ID最长255个字符
alter table `wait_sync_nodes` modify column `site_id` varchar(255) not null default '' comment '网站ID 空-同步全部网站 非空-删除该网站';
