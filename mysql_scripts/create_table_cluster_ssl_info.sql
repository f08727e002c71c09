-- 证书列表
create table if not exists `ssl_info` (
    `id` int unsigned not null auto_increment comment 'ID',
    `site_id` varchar(255) not null default '' comment '网站ID',
    `ssl_name` varchar(255) not null default '' comment '证书名称',
    `ssl_type` varchar(255) not null default '' comment '证书类型 0-商业证书 1-Let''s Encrypt 2-测试证书',
    `ssl_path` varchar(255) not null default '' comment '证书文件目录',
    `domains` text not null comment '证书域名',
    `apply_type` varchar(255) not null default '' comment '申请方式 http dns',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    key `idx_sid` (`site_id`),
    key `idx_sslType` (`ssl_type`),
    key `idx_sslName` (`ssl_name`)
) charset=utf8mb4 comment '证书列表';
