-- 网站列表
create table if not exists `site_info` (
    `id` int unsigned not null auto_increment comment 'ID',
    `site_id` varchar(255) not null default '' comment '网站ID',
    `site_name` varchar(255) not null default '' comment '网站名称',
    `server` text not null comment '网站配置（JSON）',
    `is_cdn` int unsigned not null default 0 comment '是否使用CDN 0-否 1-是',
    `load_group_id` int unsigned not null default 0 comment '负载均衡分组ID',
    `status` int unsigned not null default 1 comment '网站状态 0-暂停 1-运行',
    `create_time` int unsigned not null default 0 comment '添加时间',
    `update_time` int unsigned not null default 0 comment '更新时间',
    primary key (`id`),
    key `idx_sid` (`site_id`),
    key `idx_loadSid` (`load_group_id`)
) charset=utf8mb4 comment '网站列表';
